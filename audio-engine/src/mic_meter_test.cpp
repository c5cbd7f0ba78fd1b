/*
 * Checks the level calculation, the request id rules and the ticker's timing without a sound
 * server. The fixture puts a level in the shared cell, moves a fake clock by 50 ms and ticks once,
 * so the events and log lines follow from the number of ticks alone. Payloads are compared as
 * exact text, which works because the levels used are sums of powers of two and print without
 * rounding.
 */
#include "tamsu/audio/mic_meter.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

TEST(MeterLevel, IsThePeakOverFullScale) {
  // The one magnitude above full scale: the result is just over 1 and is not clamped.
  EXPECT_FLOAT_EQ(meter_level(std::vector<std::int16_t>(64, -32768)), 32768.0F / 32767.0F);
  EXPECT_EQ(meter_level(std::vector<std::int16_t>(64, 0)), 0.0F);
  EXPECT_FLOAT_EQ(meter_level(std::vector<std::int16_t>{100, -8000, 4000}), 8000.0F / 32767.0F);
  EXPECT_EQ(meter_level({}), 0.0F);
}

TEST(MicLevelEventName, TakesOnlyPlainRequestIds) {
  EXPECT_EQ(mic_level_event_name("req-1_A9").value(), "mic-level:req-1_A9");
  EXPECT_TRUE(mic_level_event_name(std::string(64, 'a')));
  // Covers both length limits (0 and 65) and bytes outside the allowed set. The explicit length 3
  // keeps the embedded NUL, which would otherwise end the string after "a".
  const std::vector<std::string> refused_ids = {
      "../x", "", "a:b", "a b", "x/y", std::string(65, 'a'), std::string("a\0b", 3), "é"};
  for (const std::string& refused : refused_ids) {
    auto name = mic_level_event_name(refused);
    ASSERT_FALSE(name) << refused;
    EXPECT_EQ(name.error().kind(), AudioError::Kind::Io);
    EXPECT_EQ(name.error().io_error().kind(), syncsafe::IoErrorKind::InvalidInput);
  }
}

// A meter driven tick by tick on a fake clock.
class MeterTicks : public ::testing::Test {
 protected:
  MeterTicks() {
    auto [stop, stop_rx] = runtime::unbounded_channel<MeterStop>();
    // The sender is kept in the fixture because losing it closes the channel, and the next tick
    // would then end the meter.
    stop_.emplace(std::move(stop));
    auto ticker = MicMeterTicker::create(
        "req-1", std::move(stop_rx), cell_,
        [this](std::string_view event, std::string_view payload) {
          events_.emplace_back(event, payload);
        },
        clock_);
    EXPECT_TRUE(ticker);
    ticker_.emplace(std::move(*ticker));
  }

  // A buffer of `level` (none when negative), then 50 ms, then a tick.
  bool tick(float level) {
    // Skipping the store leaves the cell's fresh flag clear, as when a source delivers nothing.
    if (level >= 0) cell_->store(level);
    clock_.advance(50ms);
    return ticker_->tick();
  }

  // Declared before ticker_, which points to it, so it is destroyed after the ticker.
  common::FakeClock clock_;
  std::shared_ptr<MeterLevelCell> cell_ = std::make_shared<MeterLevelCell>();
  std::optional<runtime::Sender<MeterStop>> stop_;
  std::optional<MicMeterTicker> ticker_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(MeterTicks, EveryOtherTickEmitsTheHigherOfItsTwoLevels) {
  EXPECT_TRUE(tick(0.25F));
  EXPECT_TRUE(events_.empty());  // 50 ms: not yet
  EXPECT_TRUE(tick(0.5F));
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].first, "mic-level:req-1");
  EXPECT_EQ(events_[0].second, R"({"request_id":"req-1","rms":0.5})");
  // The peak starts again after an event.
  EXPECT_TRUE(tick(0.125F));
  EXPECT_TRUE(tick(0.0625F));
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_EQ(events_[1].second, R"({"request_id":"req-1","rms":0.125})");
  // Ten ticks a half second: five events.
  for (int i = 0; i < 10; ++i) tick(0.25F);
  // The second event came at 200 ms. The ten ticks run to 700 ms and emit at 300, 400, 500, 600
  // and 700, which makes 2 + 5 = 7.
  EXPECT_EQ(events_.size(), 7U);
}

TEST_F(MeterTicks, ASourceWithoutBuffersReadsAsSilence) {
  tick(0.5F);
  tick(0.5F);
  tick(-1);
  tick(-1);
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_EQ(events_[1].second, R"({"request_id":"req-1","rms":0.0})");
  // The silent ticks also reset the stored level, not just the reported one.
  EXPECT_EQ(cell_->level.load(), 0.0F);
}

TEST_F(MeterTicks, TheStatisticsLineComesOnceASecond) {
  log::Capture logs;
  // Twenty ticks of 50 ms reach exactly 1000 ms, and an interval is due on equality, so the line
  // comes on the last tick with all 20 counted.
  for (int i = 0; i < 20; ++i) tick(0.5F);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "tamsu_app");
  EXPECT_EQ(records[0].message, "mic meter: 20 cb/s, peak 0.5000");
}

TEST_F(MeterTicks, AStopMessageOrALostSenderEndsTheMeter) {
  EXPECT_TRUE(tick(0.5F));
  ASSERT_TRUE(stop_->try_send(MeterStop{}));
  EXPECT_FALSE(tick(0.5F));

  auto [stop, stop_rx] = runtime::unbounded_channel<MeterStop>();
  // The null emitter is allowed: a tick with no emitter skips the event and still returns true.
  auto ticker = MicMeterTicker::create("req-2", std::move(stop_rx), cell_, nullptr, clock_);
  ASSERT_TRUE(ticker);
  EXPECT_TRUE(ticker->tick());
  stop.reset();
  EXPECT_FALSE(ticker->tick());
}

TEST(MicMeter, RefusesAnUnsafeRequestIdBeforeConnecting) {
  auto [stop, stop_rx] = runtime::unbounded_channel<MeterStop>();
  int emitted = 0;
  auto ran = run_mic_meter(AudioSource{}, "../x", std::move(stop_rx),
                           [&](std::string_view, std::string_view) { ++emitted; });
  ASSERT_FALSE(ran);
  // InvalidInput is the kind the id check gives, which tells this refusal from a failed
  // connection.
  EXPECT_EQ(ran.error().io_error().kind(), syncsafe::IoErrorKind::InvalidInput);
  EXPECT_EQ(emitted, 0);
}

}  // namespace
}  // namespace tamsu::audio
