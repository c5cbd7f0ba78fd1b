/*
 * Checks the sign and size of the lag on seeded noise against a shifted copy of itself, the inputs
 * that must give no answer, and calls from several threads at once.
 */
#include "tamsu/xcorr/cross_correlate.hpp"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::xcorr {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed, float scale = 0.3f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> out(n);
  for (auto& s : out) s = dist(gen);
  return out;
}

// Keeps the length: the first `by` samples are zero and the last `by` of x are dropped.
std::vector<float> delayed(const std::vector<float>& x, std::size_t by) {
  std::vector<float> out(x.size(), 0.0f);
  for (std::size_t i = by; i < x.size(); ++i) out[i] = x[i - by];
  return out;
}

TEST(CrossCorrelate, FindsTheLagAndItsSign) {
  const auto x = noise(8000, 1);
  const auto later = delayed(x, 160);
  auto first_leads = cross_correlate(x, later, 4000);
  ASSERT_TRUE(first_leads);
  EXPECT_EQ(first_leads->lag, -160);
  EXPECT_GT(first_leads->peak_ratio, 20.0f);
  auto first_lags = cross_correlate(later, x, 4000);
  ASSERT_TRUE(first_lags);
  EXPECT_EQ(first_lags->lag, 160);
}

TEST(CrossCorrelate, GivesNothingWithoutAnAnswer) {
  const std::vector<float> silence(1000, 0.0f);
  // Ungated, so this reaches the transforms and fails only because every lag is zero.
  EXPECT_FALSE(cross_correlate(silence, silence, 100));
  const auto x = noise(1000, 2);
  EXPECT_FALSE(cross_correlate(x, x, 0));
  EXPECT_FALSE(cross_correlate({}, {}, 10));
  // RMS 0.001 under a gate of 0.002; the same pair passes ungated.
  std::vector<float> quiet(2000);
  // Every square is the same, so the RMS equals the amplitude, 0.001.
  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = (i % 2 == 0 ? 0.001f : -0.001f);
  EXPECT_NEAR(rms(quiet), 0.001f, 1e-6f);
  EXPECT_FALSE(cross_correlate(quiet, x, 100, 0.002f));
  EXPECT_TRUE(cross_correlate(quiet, x, 100));
  EXPECT_TRUE(cross_correlate(x, x, 100, 0.002f));
}

TEST(CrossCorrelate, ThreadsKeepTheirOwnPlans) {
  const auto x = noise(16000, 3);
  const auto y = delayed(x, 480);
  std::vector<std::int64_t> lags(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < lags.size(); ++t) {
    // t is captured by value because the loop changes it. The four lag limits, 2000 to 5000, all
    // round up to length 32768, so the threads use equal-length plans at once and later rounds
    // reuse them.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto peak = cross_correlate(y, x, 2000 + 1000 * t);
        // Each thread writes only its own element, so no lock is needed; a missing peak becomes 0
        // and fails the check for 480.
        lags[t] = peak ? peak->lag : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto lag : lags) EXPECT_EQ(lag, 480);
}

}  // namespace
}  // namespace tamsu::xcorr
