// Phase-weighted (PHAT) cross-correlation: where the second signal best
// lines up with the first within ±max_lag samples, and how far that peak
// stands above the mean of all lags. Only the phase of each bin is kept, so
// loud passages do not drown the alignment of quiet ones.
//
//   auto peak = cross_correlate(mic, system, 4000, 0.002f);
//   if (peak && peak->peak_ratio >= 10) use(peak->lag);
//
// Safe on many threads at once: each thread keeps its own FFT plans, made
// once per length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tamsu::xcorr {

struct CorrelationPeak {
  // Positive when `a` lags `b`: a[n + lag] resembles b[n].
  std::int64_t lag = 0;
  // The peak's magnitude over the mean magnitude of all 2 × max_lag + 1 lags.
  float peak_ratio = 0.0f;
};

// Nothing when both are empty, max_lag is 0, either signal's RMS is below
// `min_rms` (when given), or every lag is zero.
[[nodiscard]] std::optional<CorrelationPeak> cross_correlate(std::span<const float> a,
                                                             std::span<const float> b,
                                                             std::uint64_t max_lag,
                                                             std::optional<float> min_rms = {});

// Root mean square in single precision, summed in order; 0 for no samples.
[[nodiscard]] float rms(std::span<const float> samples);

}  // namespace tamsu::xcorr
