#include <gtest/gtest.h>

#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {
namespace {

TEST(DecodeController, InvalidLaddersFallBackToTheDefault) {
  const std::vector<std::int64_t> fallback = {1000, 1500, 2000, 3000, 4000, 5000};
  EXPECT_EQ(DecodeController().ladder(), fallback);
  const std::vector<std::vector<std::int64_t>> invalid = {
      {}, {1000, 1000, 2000}, {0, 500}, {-5, 10}, {3000, 2000}};
  for (const auto& ladder : invalid) EXPECT_EQ(DecodeController(ladder).ladder(), fallback);
  EXPECT_EQ(DecodeController({500, 700}).ladder(), (std::vector<std::int64_t>{500, 700}));
}

TEST(DecodeController, ACostOverTheHopStepsUpAtOnce) {
  DecodeController controller;
  const std::size_t track = controller.register_track();
  EXPECT_EQ(controller.current_hop(), 1000);
  EXPECT_EQ(controller.report_decode(track, 1200, 100), 1500);
  // Again within 4000 ms of that change: the cost still exceeds the hop.
  EXPECT_EQ(controller.report_decode(track, 1600, 200), 2000);
  // Below the hop and within 4000 ms of the change: no change.
  EXPECT_EQ(controller.report_decode(track, 100, 300), 2000);
}

TEST(DecodeController, AHeavyLoadSkipsARung) {
  DecodeController controller;
  const std::size_t track = controller.register_track();
  // 2000 ms per decode would fill the next hop (1500) too.
  EXPECT_EQ(controller.report_decode(track, 2000, 0), 2000);
  EXPECT_EQ(controller.rung(), 2U);
}

TEST(DecodeController, ALightLoadStepsDownAfterThirtySeconds) {
  DecodeController controller;
  const std::size_t heavy = controller.register_track();
  ASSERT_EQ(controller.report_decode(heavy, 2000, 0), 2000);
  // Another track decodes at 800 ms per 2000 ms hop (load 0.4) once the
  // first one has gone quiet for longer than the load window.
  const std::size_t light = controller.register_track();
  controller.report_decode(light, 800, 7000);
  EXPECT_NEAR(controller.load(7000), 0.4, 1e-9);
  for (std::uint64_t now = 8000; now < 37000; now += 1000) {
    ASSERT_EQ(controller.report_decode(light, 800, now), 2000) << now;
  }
  EXPECT_EQ(controller.report_decode(light, 800, 37000), 1500);
  EXPECT_EQ(controller.report_decode(light, 100, 38000), 1500) << "one rung at a time";
}

TEST(DecodeController, SaturationOnTheLongestHopIsFallingBehind) {
  DecodeController controller({1000, 2000});
  const std::size_t track = controller.register_track();
  EXPECT_EQ(controller.report_decode(track, 2500, 0), 2000);
  EXPECT_FALSE(controller.falling_behind(0));
  EXPECT_EQ(controller.report_decode(track, 2500, 1000), 2000);
  EXPECT_GE(controller.load(1000), 1.0);
  EXPECT_FALSE(controller.falling_behind(4999));
  EXPECT_TRUE(controller.falling_behind(5000));
  // A report below the full load ends the saturation.
  controller.report_decode(track, 0, 6000);
  EXPECT_FALSE(controller.falling_behind(20000));
}

TEST(DecodeController, UnknownTracksStillMoveTheRung) {
  DecodeController controller;
  EXPECT_EQ(controller.report_decode(7, 1200, 0), 1500);
  EXPECT_DOUBLE_EQ(controller.load(0), 0.0);
}

}  // namespace
}  // namespace tamsu::providers_local
