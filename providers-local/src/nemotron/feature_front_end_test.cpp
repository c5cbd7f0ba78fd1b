/*
 * Checks a log-mel front end on synthetic 16 kHz audio: when windows become ready, whether the
 * split of the input matters, what silence gives, and how close the values come to a slow
 * double-precision reference. The tests push samples and then drain next_window until it returns
 * nothing. Frame t is centred on sample 160 * t and needs 160 * t + 200 samples, so frame 55
 * completes the first window at 55 * 160 + 200 = 9000 samples. Another 56 frames take 56 * 160 =
 * 8960 more, which is where the signal lengths come from.
 */
#include "tamsu/providers-local/feature_front_end.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::providers_local {
namespace {

// Test audio with energy in every mel band: pre-emphasis all but removes
// the lowest frequencies, so these get strong tones of their own, and
// single-precision FFT values of near-silent bins would be mostly rounding.
std::vector<float> test_signal(std::size_t count, unsigned seed = 7) {
  // A fixed seed makes the noise repeatable, so a failing bin fails again on the next run.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0F, 0.05F);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double tones = 0.2 * std::sin(2 * std::numbers::pi * 220 * t) +
                   0.1 * std::sin(2 * std::numbers::pi * 1375 * t) +
                   0.05 * std::sin(2 * std::numbers::pi * 5100 * t);
    for (const double low : {31.0, 47.0, 62.0, 78.0, 94.0, 125.0}) {
      tones += 0.1 * std::sin(2 * std::numbers::pi * low * t);
    }
    samples[i] = static_cast<float>(tones) + noise(random);
  }
  return samples;
}

// Takes the windows out of the front end, so a second call without new samples returns an empty
// list.
std::vector<FeatureWindow> all_windows(FeatureFrontEnd& front) {
  std::vector<FeatureWindow> windows;
  while (auto window = front.next_window()) {
    windows.push_back(std::move(*window));
  }
  return windows;
}

// Values are stored bin by bin: bin 2, frame 3 is at 2 * kWindowFrames + 3.
float at(const FeatureWindow& window, std::size_t bin, std::size_t frame) {
  return window[bin * kWindowFrames + frame];
}

// The log-mel frames computed the slow way, in double precision, straight
// from the definition: pre-emphasis, 256 zeros in front, a 400-point Hann
// window centred in 512 points, a naive DFT and Slaney mel filters.
std::vector<std::array<double, kMelBins>> reference_frames(const std::vector<float>& samples,
                                                           std::size_t frames) {
  std::vector<double> padded(256, 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    padded.push_back(i == 0 ? samples[0] : samples[i] - 0.97 * samples[i - 1]);
  }
  auto hz = [](double mel) {
    return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27);
  };
  std::vector<double> edges;
  // 128 triangular filters need 130 edges, since filter m spans edges m to m + 2. They are evenly
  // spaced in mel from 0 to 45.2456, which hz() maps to 8000 Hz, half the sample rate.
  for (int i = 0; i < 130; ++i) edges.push_back(hz(i * 45.245640471924965 / 129));

  std::vector<std::array<double, kMelBins>> out;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> x(512, 0.0);
    for (std::size_t k = 0; k < 400; ++k) {
      // With 256 zeros in front, frame 0 reads padded positions 56 to 455, that is 200 zeros and
      // samples 0 to 199.
      const std::size_t at_pos = t * 160 + 56 + k;
      const double sample = at_pos < padded.size() ? padded[at_pos] : 0.0;
      x[56 + k] =
          sample * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / 399));
    }
    std::array<double, 257> power{};
    for (std::size_t k = 0; k < 257; ++k) {
      double re = 0;
      double im = 0;
      for (std::size_t n = 0; n < 512; ++n) {
        // The angle repeats every 512 steps, so reducing k * n first keeps it small and the sine
        // and cosine exact.
        const double angle = -2 * std::numbers::pi * static_cast<double>(k * n % 512) / 512;
        re += x[n] * std::cos(angle);
        im += x[n] * std::sin(angle);
      }
      power[k] = re * re + im * im;
    }
    std::array<double, kMelBins> frame{};
    for (std::size_t m = 0; m < kMelBins; ++m) {
      double energy = 0;
      for (std::size_t k = 0; k < 257; ++k) {
        const double f = static_cast<double>(k) * 31.25;
        const double rise = (f - edges[m]) / (edges[m + 1] - edges[m]);
        const double fall = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
        // Outside its triangle one of the slopes is negative, and the clamp to 0 removes that bin.
        // The factor 2 / width gives wide and narrow filters the same area.
        energy += std::max(0.0, std::min(rise, fall)) * 2 / (edges[m + 2] - edges[m]) * power[k];
      }
      frame[m] = std::log(energy + std::pow(2.0, -24));
    }
    out.push_back(frame);
  }
  return out;
}

TEST(FeatureFrontEnd, WindowsAppearAt9000SamplesThenEvery8960) {
  FeatureFrontEnd front;
  const std::vector<float> samples = test_signal(9000 + 2 * 8960);
  // Frame 0 ends at sample 199, so 199 samples are one too few and the 200th completes it.
  front.push_samples(std::span(samples).first(199));
  EXPECT_EQ(front.frames_done(), 0U);
  front.push_samples(std::span(samples).subspan(199, 1));
  EXPECT_EQ(front.frames_done(), 1U);

  front.push_samples(std::span(samples).subspan(200, 8799));
  EXPECT_FALSE(front.next_window()) << "one sample short of frame 55";
  front.push_samples(std::span(samples).subspan(8999, 1));
  EXPECT_TRUE(front.next_window());
  EXPECT_FALSE(front.next_window());

  // 17959 samples in total; frame 111, the last of the second window, needs 111 * 160 + 200 =
  // 17960.
  front.push_samples(std::span(samples).subspan(9000, 8959));
  EXPECT_FALSE(front.next_window());
  front.push_samples(std::span(samples).subspan(17959, 1));
  EXPECT_TRUE(front.next_window());

  front.push_samples({});
  EXPECT_FALSE(front.next_window()) << "an empty push changes nothing";
}

TEST(FeatureFrontEnd, PiecesOfOneSampleGiveTheSameWindows) {
  // Enough for four windows; the 123 samples left over must not produce a fifth.
  const std::vector<float> samples = test_signal(9000 + 3 * 8960 + 123);
  FeatureFrontEnd whole;
  whole.push_samples(samples);
  FeatureFrontEnd pieces;
  std::vector<FeatureWindow> piecewise;
  for (const float sample : samples) {
    pieces.push_samples(std::span(&sample, 1));
    while (auto window = pieces.next_window()) piecewise.push_back(std::move(*window));
  }
  const std::vector<FeatureWindow> at_once = all_windows(whole);
  ASSERT_EQ(at_once.size(), 4U);
  // Exact equality, not a tolerance: the arithmetic must not depend on where the pushes are cut.
  EXPECT_EQ(piecewise, at_once);

  // Zero context before the first window; after it, the previous window's
  // last 9 frames.
  for (std::size_t bin = 0; bin < kMelBins; ++bin) {
    for (std::size_t j = 0; j < kContextFrames; ++j) {
      EXPECT_EQ(at(at_once[0], bin, j), 0.0F);
      EXPECT_EQ(at(at_once[1], bin, j), at(at_once[0], bin, kWindowAdvance + j));
    }
  }
}

TEST(FeatureFrontEnd, SilenceGivesTheLogGuardInEveryBin) {
  FeatureFrontEnd front;
  front.push_samples(std::vector<float>(9000 + 8960, 0.0F));
  const auto windows = all_windows(front);
  ASSERT_EQ(windows.size(), 2U);
  for (const auto& window : windows) {
    for (std::size_t bin = 0; bin < kMelBins; ++bin) {
      // Starts after the context, because the first window's context is plain 0.0 and not the log
      // of the guard.
      for (std::size_t j = kContextFrames; j < kWindowFrames; ++j) {
        ASSERT_FLOAT_EQ(at(window, bin, j), kLogGuardValue) << bin << " " << j;
      }
    }
  }
}

TEST(FeatureFrontEnd, MatchesANaiveDftReference) {
  const std::vector<float> samples = test_signal(9000 + 8960);
  FeatureFrontEnd front;
  front.push_samples(samples);
  const auto windows = all_windows(front);
  ASSERT_EQ(windows.size(), 2U);
  const auto reference = reference_frames(samples, 2 * kWindowAdvance);
  for (std::size_t w = 0; w < 2; ++w) {
    for (std::size_t j = kContextFrames; j < kWindowFrames; ++j) {
      // Reference frames have no context, so the offset is taken off: frame kContextFrames of
      // window 1 is reference frame kWindowAdvance.
      const auto& expected = reference[w * kWindowAdvance + j - kContextFrames];
      for (std::size_t bin = 0; bin < kMelBins; ++bin) {
        ASSERT_NEAR(at(windows[w], bin, j), expected[bin], 1e-4)
            << "window " << w << " frame " << j << " bin " << bin;
      }
    }
  }
}

}  // namespace
}  // namespace tamsu::providers_local
