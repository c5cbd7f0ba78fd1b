/*
 * Runs generated signals through an enhancer that passes samples on and one that works on a
 * spectrum, and compares what comes out with what went in. Signals go in hop by hop through a
 * shared helper, and both enhancers answer 480 samples late, so the comparisons shift the input or
 * the measured range by that much. Each signal goes through a newly made enhancer, because an
 * enhancer carries samples over from one hop to the next.
 */
#include "tamsu/denoise/speech_enhancer.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::denoise {
namespace {

// Samples after the last whole hop are not processed and stay zero in the output. The callers pass
// 48000 and 96000 samples, which are 100 and 200 hops of 480, so nothing is left over.
std::vector<float> run(SpeechEnhancer& enhancer, const std::vector<float>& input) {
  std::vector<float> out(input.size());
  const std::size_t hop = enhancer.hop();
  for (std::size_t at = 0; at + hop <= input.size(); at += hop) {
    EXPECT_TRUE(
        enhancer.process_hop(std::span(input).subspan(at, hop), std::span(out).subspan(at, hop)));
  }
  return out;
}

// The seed is fixed, but the standard leaves the algorithm of normal_distribution open, so the
// samples can differ between standard libraries. Tests should compare with this input, not with
// stored numbers.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 0.3f * static_cast<float>(
                      std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000)) +
           noise(gen);
  }
  return x;
}

TEST(SpeechEnhancer, FramingOfTheStandIn) {
  auto identity = make_identity_enhancer();
  EXPECT_EQ(identity->sample_rate(), 48000u);
  EXPECT_EQ(identity->fft_size(), 960u);
  EXPECT_EQ(identity->hop(), 480u);
  EXPECT_EQ(identity->lookahead(), 0u);
  auto spectral = make_spectral_enhancer();
  ASSERT_TRUE(spectral);
  EXPECT_EQ((*spectral)->sample_rate(), 48000u);
  EXPECT_EQ((*spectral)->fft_size(), 960u);
  EXPECT_EQ((*spectral)->hop(), 480u);
  EXPECT_EQ((*spectral)->lookahead(), 0u);

  // The output has the right size and only the input is one sample short, so the error must come
  // from the input check.
  std::vector<float> hop(480);
  std::vector<float> wrong(479);
  EXPECT_EQ((*spectral)->process_hop(wrong, hop).error(), "a hop must hold 480 samples");
  EXPECT_FALSE(make_spectral_enhancer({.fft_size = 1000}));
}

TEST(SpeechEnhancer, BothDelayBy480Samples) {
  const auto input = test_signal(48000);
  auto identity = make_identity_enhancer();
  const auto same = run(*identity, input);
  // One hop of silence comes first, then the input itself. Exact equality holds the pass-through
  // to unchanged samples.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(same[i], 0.0f);
  for (std::size_t i = 480; i < input.size(); ++i) ASSERT_EQ(same[i], input[i - 480]) << i;

  // With no attenuation allowed, the spectral enhancer's windows add back
  // up to the signal itself.
  auto untouched = make_spectral_enhancer({.attenuation_limit_db = 0});
  ASSERT_TRUE(untouched);
  const auto back = run(**untouched, input);
  // Transforming and adding windows back rounds the samples, so the largest deviation is bounded
  // here instead of asking for equality.
  float worst = 0;
  for (std::size_t i = 480; i < input.size(); ++i)
    worst = std::max(worst, std::abs(back[i] - input[i - 480]));
  EXPECT_LT(worst, 1e-5f);
}

TEST(SpeechEnhancer, SpectralGatingQuietensStationaryNoise) {
  // Two seconds of noise, then the noise with a tone burst on top.
  std::vector<float> input(96000);
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = noise(gen);
    // The burst lasts from 1.5 s to 1.75 s at 48000 samples a second, with the noise going on
    // underneath.
    if (i >= 72000 && i < 84000) {
      input[i] += 0.3f * static_cast<float>(
                             std::sin(2 * std::numbers::pi * 700 * static_cast<double>(i) / 48000));
    }
  }
  auto enhancer = make_spectral_enhancer();
  ASSERT_TRUE(enhancer);
  const auto out = run(**enhancer, input);
  auto energy = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return sum;
  };
  // Noise alone (after the estimate settled), compared at the same moments.
  const double noise_in = energy(input, 24000, 64000);
  const double noise_out = energy(out, 24000 + 480, 64000 + 480);
  EXPECT_LT(10 * std::log10(noise_out / noise_in), -10.0);
  // The tone comes through at nearly its level.
  const double tone_in = energy(input, 74000, 82000);
  const double tone_out = energy(out, 74000 + 480, 82000 + 480);
  EXPECT_GT(10 * std::log10(tone_out / tone_in), -3.0);
}

}  // namespace
}  // namespace tamsu::denoise
