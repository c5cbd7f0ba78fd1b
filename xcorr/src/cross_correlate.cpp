/*
 * Finds the shift between two signals by multiplying the spectrum of one with the conjugate of the
 * other's, scaling each bin to magnitude one, transforming back and searching the lags for the
 * largest magnitude. Plans and buffers come from a cache of the calling thread, so a length seen
 * before skips planning. Each call overwrites those buffers.
 */
#include "tamsu/xcorr/cross_correlate.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <map>
#include <memory>

#include "tamsu/audio/fft_planner.hpp"

namespace tamsu::xcorr {
namespace {

// One length's plans and buffers. Plans are bound to their buffers, so each
// length owns its own.
struct Plans {
  std::size_t size = 0;
  float* time = nullptr;
  fftwf_complex* spectrum_a = nullptr;
  fftwf_complex* spectrum_b = nullptr;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;

  // FFTW's planner is not thread-safe, so plans are made and destroyed under the planner lock;
  // executing them needs none.
  explicit Plans(std::size_t n) : size(n) {
    auto planning = audio::lock_fft_planner();
    const std::size_t bins = n / 2 + 1;
    time = fftwf_alloc_real(n);
    spectrum_a = fftwf_alloc_complex(bins);
    spectrum_b = fftwf_alloc_complex(bins);
    if (time == nullptr || spectrum_a == nullptr || spectrum_b == nullptr) return;
    const int length = static_cast<int>(n);
    forward = fftwf_plan_dft_r2c_1d(length, time, spectrum_a, FFTW_ESTIMATE);
    backward = fftwf_plan_dft_c2r_1d(length, spectrum_a, time, FFTW_ESTIMATE);
  }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  ~Plans() {
    auto planning = audio::lock_fft_planner();
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (backward != nullptr) fftwf_destroy_plan(backward);
    fftwf_free(time);
    fftwf_free(spectrum_a);
    fftwf_free(spectrum_b);
  }
  bool ready() const { return forward != nullptr && backward != nullptr; }
};

// The calling thread's plans, by length. Lengths are powers of two, so a
// thread holds at most a few dozen.
Plans* plans_for(std::size_t n) {
  thread_local std::map<std::size_t, std::unique_ptr<Plans>> cache;
  auto& slot = cache[n];
  if (!slot) slot = std::make_unique<Plans>(n);
  return slot->ready() ? slot.get() : nullptr;
}

void transform(Plans& plans, std::span<const float> signal, fftwf_complex* out) {
  // Clears what the last inverse transform left, so everything past the signal is zero padding.
  // The signal must not be longer than plans.size.
  std::fill(plans.time, plans.time + plans.size, 0.0f);
  std::copy(signal.begin(), signal.end(), plans.time);
  // The plan was made for spectrum_a; FFTW lets it run on spectrum_b because both come from the
  // same aligned allocator.
  fftwf_execute_dft_r2c(plans.forward, plans.time, out);
}

}  // namespace

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::optional<CorrelationPeak> cross_correlate(std::span<const float> a, std::span<const float> b,
                                               std::uint64_t max_lag,
                                               std::optional<float> min_rms) {
  const std::size_t n = std::max(a.size(), b.size());
  if (n == 0 || max_lag == 0) return std::nullopt;
  if (min_rms && (*min_rms > rms(a) || *min_rms > rms(b))) return std::nullopt;
  // A lag window wider than any plausible signal would ask for an FFT that
  // cannot be allocated; such a call has no meaningful answer.
  if (max_lag > (std::uint64_t{1} << 40)) return std::nullopt;
  // The padding keeps lags in range from wrapping one signal's end onto the other's start: 8000
  // samples with max_lag 4000 need 12000, so size is 16384.
  std::size_t size = 1;
  while (size < n + max_lag) size <<= 1;
  Plans* plans = plans_for(size);
  if (plans == nullptr) return std::nullopt;

  transform(*plans, a, plans->spectrum_a);
  transform(*plans, b, plans->spectrum_b);
  const std::size_t bins = size / 2 + 1;
  for (std::size_t k = 0; k < bins; ++k) {
    const std::complex<float> x(plans->spectrum_a[k][0], plans->spectrum_a[k][1]);
    const std::complex<float> y(plans->spectrum_b[k][0], plans->spectrum_b[k][1]);
    std::complex<float> p = x * std::conj(y);
    const float magnitude = std::abs(p);
    // Near-empty bins become zero rather than being divided by almost nothing. Silence thus zeroes
    // every bin, and the mean check below returns nothing.
    p = magnitude > 1e-12f ? p / magnitude : std::complex<float>{};
    plans->spectrum_a[k][0] = p.real();
    plans->spectrum_a[k][1] = p.imag();
  }
  // FFTW leaves the inverse unscaled, which cancels in best / mean. It may destroy spectrum_a,
  // which the next call refills.
  fftwf_execute_dft_c2r(plans->backward, plans->spectrum_a, plans->time);

  float best = -1.0f;
  std::uint64_t best_i = 0;
  double sum = 0.0;
  for (std::uint64_t i = 0; i <= 2 * max_lag; ++i) {
    // Index (N + i − max_lag) mod N, without overflowing for max_lag > N.
    const std::uint64_t shift = max_lag % size;
    // Negative lags sit at the end of the circular result: with size 16384 and max_lag 4000, i =
    // 3840 means lag -160 and reads index 16224.
    const std::uint64_t index = (size + (i % size) + size - shift) % size;
    const float magnitude = std::abs(plans->time[index]);
    sum += magnitude;
    if (magnitude > best) {
      best = magnitude;
      best_i = i;
    }
  }
  const double mean = sum / static_cast<double>(2 * max_lag + 1);
  if (!(mean > 0.0)) return std::nullopt;
  return CorrelationPeak{static_cast<std::int64_t>(best_i) - static_cast<std::int64_t>(max_lag),
                         static_cast<float>(best / mean)};
}

}  // namespace tamsu::xcorr
