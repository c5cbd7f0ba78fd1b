#include "tamsu/audio/mic_gain.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

// A 20 ms frame with `clipped` of its 320 samples at full scale.
std::vector<std::int16_t> frame(int clipped, std::int16_t level = 32767) {
  std::vector<std::int16_t> samples(320, 1000);
  for (int i = 0; i < clipped; ++i) samples[static_cast<std::size_t>(i)] = level;
  return samples;
}

struct Change {
  std::uint64_t at_ms;
  float gain;
};

// Feeds 20 ms frames from `from` up to `to` and lists the changes.
std::vector<Change> run(MicGainController& c, std::uint64_t from, std::uint64_t to, int clipped) {
  std::vector<Change> changes;
  const auto samples = frame(clipped);
  for (std::uint64_t t = from; t <= to; t += 20) {
    if (auto g = c.observe(samples, t)) changes.push_back({t, *g});
  }
  return changes;
}

TEST(MicGain, ConstantClippingStepsDownToTheFloor) {
  MicGainController c(1.0f, 1.0f);
  const auto changes = run(c, 0, 60'000, 320);
  const float expected[] = {0.8f, 0.64f, 0.512f, 0.4096f, 0.32768f, 0.262144f, 0.2097152f, 0.2f};
  ASSERT_EQ(changes.size(), std::size(expected));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_FLOAT_EQ(changes[i].gain, expected[i]) << i;
    if (i > 0) {
      EXPECT_GE(changes[i].at_ms - changes[i - 1].at_ms, 3000u) << i;
    }
  }
  // The first window closes at 1.5 s; the next lowering waits 3 s, not the
  // next window 1.5 s later.
  EXPECT_EQ(changes[0].at_ms, 1500u);
  EXPECT_EQ(changes[1].at_ms, 4500u);
  EXPECT_EQ(changes.back().gain, 0.2f);

  MicGainController near(0.21f, 1.0f);
  const auto one = run(near, 0, 10'000, 320);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].gain, 0.2f);
}

TEST(MicGain, WindowsAndThreshold) {
  // The first call opens the window and never decides.
  MicGainController c(1.0f, 1.0f);
  EXPECT_EQ(c.observe(std::vector<std::int16_t>(1600, 32767), 5000), std::nullopt);
  // 1499 ms later the window is still open and keeps counting.
  EXPECT_EQ(c.observe(frame(0), 6499), std::nullopt);
  EXPECT_EQ(c.observe(frame(0), 6500), 0.8f);

  // 16 of 1600 samples (exactly 1 %) is clean; 17 (1.06 %) clips.
  MicGainController clean(1.0f, 1.0f);
  std::vector<std::int16_t> window(1600, 0);
  for (int i = 0; i < 16; ++i) window[static_cast<std::size_t>(i)] = 32767;
  (void)clean.observe({}, 0);
  EXPECT_EQ(clean.observe(window, 1500), std::nullopt);
  window[16] = 32767;
  EXPECT_EQ(clean.observe(window, 3000), 0.8f);

  // Near full scale: |s| ≥ 32440, −32768 included.
  MicGainController levels(1.0f, 1.0f);
  (void)levels.observe({}, 0);
  EXPECT_EQ(levels.observe(std::vector<std::int16_t>(100, 32439), 1500), std::nullopt);
  EXPECT_EQ(levels.observe(std::vector<std::int16_t>(100, -32440), 3000), 0.8f);
  MicGainController lowest(1.0f, 1.0f);
  (void)lowest.observe({}, 0);
  EXPECT_EQ(lowest.observe(std::vector<std::int16_t>(100, -32768), 1500), 0.8f);
}

TEST(MicGain, CleanSignalRaisesUpToTheCeiling) {
  MicGainController c(0.5f, 0.8f);
  const auto changes = run(c, 0, 300'000, 0);
  const float expected[] = {0.56f, 0.6272f, 0.702464f, 0.78675968f, 0.8f};
  ASSERT_EQ(changes.size(), std::size(expected));
  for (std::size_t i = 0; i < changes.size(); ++i)
    EXPECT_FLOAT_EQ(changes[i].gain, expected[i]) << i;
  EXPECT_EQ(changes.back().gain, 0.8f);
  // Clean since the first window closed (1.5 s), raised once more than
  // 29,999 ms have passed; the raise starts the next clean run.
  EXPECT_EQ(changes[0].at_ms, 31'500u);
  EXPECT_EQ(changes[1].at_ms - changes[0].at_ms, 30'000u);

  // Exactly 29,999 ms clean is not enough; 30,000 is.
  MicGainController edge(0.5f, 1.0f);
  (void)edge.observe(frame(0), 0);
  EXPECT_EQ(edge.observe(frame(0), 1500), std::nullopt);  // clean since 1500
  EXPECT_EQ(edge.observe(frame(0), 31'499), std::nullopt);
  MicGainController edge2(0.5f, 1.0f);
  (void)edge2.observe(frame(0), 0);
  (void)edge2.observe(frame(0), 1500);
  EXPECT_EQ(edge2.observe(frame(0), 31'500), 0.56f);

  // A clipping window resets the clean run.
  MicGainController reset(0.5f, 1.0f);
  (void)run(reset, 0, 20'000, 0);
  (void)reset.observe(frame(320), 21'500);
  EXPECT_TRUE(run(reset, 21'520, 40'000, 0).empty());
}

}  // namespace
}  // namespace tamsu::audio
