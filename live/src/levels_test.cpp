#include <gtest/gtest.h>

#include "live_aec.hpp"
#include "stages.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/logging/capture.hpp"

namespace tamsu::live {
namespace {

TEST(TrackLevels, EnvelopeAndGainFollowTheRule) {
  struct Case {
    float envelope;
    float level;
    float floor;
    float envelope_after;
    float gain;
  };
  const std::vector<Case> cases = {
      {0.01f, 0.05f, 0.02f, 0.03f, 5.0f},     // rises fast, gain 0.15 / 0.03
      {0.01f, 0.015f, 0.02f, 0.0125f, 1.0f},  // envelope below the floor
      {0.016f, 0.016f, 0.01f, 0.016f, 8.0f},  // 9.375 held to 8
      {0.15f, 0.0f, 0.02f, 0.15f, 1.0f},      // silence leaves the envelope
      {0.5f, 0.6f, 0.02f, 0.55f, 1.0f},       // loud: never below 1
  };
  for (const Case& c : cases) {
    LevelState state;
    state.envelope = c.envelope;
    state.floor = c.floor;
    const float gain = level_gain(state, c.level);
    EXPECT_NEAR(state.envelope, c.envelope_after, 1e-6) << c.envelope << " " << c.level;
    EXPECT_NEAR(gain, c.gain, 1e-4) << c.envelope << " " << c.level;
    EXPECT_GE(gain, 1.0f);
    EXPECT_LE(gain, 8.0f);
  }
}

TEST(TrackLevels, HistoryKeepsThreeMinutesOfHundredMsBuckets) {
  LevelHistory history;
  history.push(1234, 0.2f);
  history.push(1299, 0.5f);
  history.push(1250, 0.1f);
  history.push(1300, 0.05f);
  auto buckets = history.snapshot();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].start_ms, 1200u);
  EXPECT_FLOAT_EQ(buckets[0].peak, 0.5f);
  EXPECT_EQ(buckets[1].start_ms, 1300u);

  LevelHistory full;
  for (std::uint64_t i = 0; i <= kLevelHistoryBuckets; ++i) full.push(i * 100, 0.1f);
  buckets = full.snapshot();
  ASSERT_EQ(buckets.size(), kLevelHistoryBuckets);
  EXPECT_EQ(buckets.front().start_ms, 100u);  // the 1801st dropped the oldest
}

TEST(TrackLevels, SpeechEnergyNeedsThreeLoudBuckets) {
  LevelHistory history;
  for (std::uint64_t ms = 0; ms < 2000; ms += 100) history.push(ms, 0.001f);
  history.push(1000, 0.0125f);
  history.push(1100, 0.02f);
  EXPECT_TRUE(history.lacks_speech_energy(1000, 1500));
  history.push(1200, 0.3f);
  EXPECT_FALSE(history.lacks_speech_energy(1000, 1500));
  EXPECT_FALSE(LevelHistory().lacks_speech_energy(0, 100));  // empty: kept
  LevelHistory late;
  late.push(5000, 0.0f);
  EXPECT_FALSE(late.lacks_speech_energy(1000, 6000));  // starts after the segment
}

TEST(TrackLevels, PeakCountsTheMostNegativeSampleAsFullScale) {
  const std::vector<std::int16_t> samples = {3, -32768, 100};
  EXPECT_EQ(block_peak(samples), 32767);
  EXPECT_EQ(block_peak({}), 0);
}

TEST(TrackLevels, SystemStreamIsPlacedOnTheSessionTimeline) {
  struct Case {
    std::uint64_t anchor_ns;
    std::uint64_t stamp_ns;
    std::uint32_t offset_ms;
    int logged;
  };
  const std::vector<Case> cases = {
      {1'000'000'000, 3'340'000'000, 2340, 1},  // 2.34 s after the microphone
      {5'000'000'000, 3'000'000'000, 0, 0},     // before the microphone's first stamp
      {0, 3'000'000'000, 0, 0},                 // no microphone stamp yet
  };
  for (const Case& c : cases) {
    auto [in_tx, in_rx] = runtime::unbounded_channel<recording::CapturedFrame>();
    auto [out_tx, out_rx] = runtime::unbounded_channel<TrackAudio>();
    recording::CapturedFrame frame;
    frame.stamp_ns = c.stamp_ns;
    frame.samples.fill(1000);
    ASSERT_TRUE(in_tx.try_send(frame));
    in_tx.reset();
    SystemStageContext context;
    context.anchor = std::make_shared<SessionClockAnchor>();
    context.anchor->on_mic_stamp(c.anchor_ns, 0);
    context.offset = std::make_shared<TrackOffset>(0);
    context.history = std::make_shared<LevelHistory>();
    log::Capture logs;
    testing::run_to_end(anchor_system_stream(std::move(in_rx), std::move(out_tx), context,
                                             runtime::CancellationToken::none()));
    EXPECT_EQ(context.offset->load(), c.offset_ms);
    EXPECT_EQ(logs.count("live pipeline: system stream anchored 2.3s into the session (tap idle)"),
              c.logged);
    ASSERT_EQ(context.history->snapshot().size(), 1u);
    EXPECT_EQ(context.history->snapshot()[0].start_ms, c.offset_ms / 100 * 100);
    EXPECT_TRUE(out_rx.try_recv().has_value());
  }
}

// Frames as capture feeds them across a chunk's end: a full frame, the
// chunk's last frame cut short by its file's end (zeros after its samples),
// and the next chunk's first frame. Each stage hands its transcriber the
// frames' own samples one after the other, as the files hold them.
TEST(TrackStages, AChunksShortLastFrameAddsOnlyItsOwnSamples) {
  std::vector<recording::CapturedFrame> frames(3);
  std::vector<std::int16_t> expected;
  const std::uint32_t lengths[] = {320, 100, 320};
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].length = lengths[i];
    frames[i].track_offset = offset;
    frames[i].chunk_index = i < 2 ? 1 : 2;
    for (std::uint32_t n = 0; n < lengths[i]; ++n) {
      frames[i].samples[n] = static_cast<std::int16_t>(1000 * (i + 1) + n);
      expected.push_back(frames[i].samples[n]);
    }
    offset += lengths[i];
  }
  for (const bool mic : {true, false}) {
    SCOPED_TRACE(mic ? "mic" : "system");
    std::vector<std::int16_t> wanted = expected;
    auto [in_tx, in_rx] = runtime::unbounded_channel<recording::CapturedFrame>();
    auto [out_tx, out_rx] = runtime::unbounded_channel<TrackAudio>();
    for (const auto& frame : frames) ASSERT_TRUE(in_tx.try_send(frame));
    in_tx.reset();
    if (mic) {
      // Not armed: the microphone passes through, in whole echo frames.
      LiveAecContext context;
      context.history = std::make_shared<LevelHistory>();
      auto [system_tx, system_rx] = runtime::unbounded_channel<recording::CapturedFrame>();
      system_tx.reset();
      testing::run_to_end(run_live_aec(std::move(in_rx), std::move(system_rx), std::move(out_tx),
                                       context, runtime::CancellationToken::none()));
      wanted.resize(wanted.size() / audio::kAecFrameSamples * audio::kAecFrameSamples);
    } else {
      SystemStageContext context;
      context.history = std::make_shared<LevelHistory>();
      testing::run_to_end(anchor_system_stream(std::move(in_rx), std::move(out_tx), context,
                                               runtime::CancellationToken::none()));
    }
    std::vector<std::int16_t> fed;
    while (auto audio = out_rx.try_recv()) {
      fed.insert(fed.end(), audio->samples.begin(), audio->samples.end());
    }
    EXPECT_EQ(fed, wanted);
  }
}

TEST(TrackTranscriber, GainRoundsAndClamps) {
  providers_local::AudioFrame samples = {20000, -20000, 3, -3, 1};
  apply_gain(samples, 2.0f);
  EXPECT_EQ(samples, (providers_local::AudioFrame{32767, -32768, 6, -6, 2}));
  providers_local::AudioFrame halves = {1, -1};
  apply_gain(halves, 2.5f);
  EXPECT_EQ(halves, (providers_local::AudioFrame{3, -3}));  // halves away from zero
}

TEST(TrackTranscriber, SustainedFallingBehindAfterThreeMinutes) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FallingBehindWindow window;
  // Reported every 30 s: the block at 180 s is the first to demote.
  window.first_behind = t0;
  for (int s = 0; s <= 180; s += 30) {
    window.last_behind = t0 + seconds(s);
    const bool demote = is_sustained_falling_behind(window, t0 + seconds(s));
    EXPECT_EQ(demote, s >= 180) << s;
  }

  // Two minutes of reports, then 60 s of quiet: the episode is over.
  FallingBehindWindow caught_up;
  caught_up.first_behind = t0;
  caught_up.last_behind = t0 + seconds(120);
  EXPECT_FALSE(is_sustained_falling_behind(caught_up, t0 + seconds(180)));
  EXPECT_FALSE(caught_up.first_behind.has_value());

  caught_up.got_output = true;
  caught_up.first_behind = t0;
  clear_falling_behind(caught_up);
  EXPECT_FALSE(caught_up.first_behind.has_value());
  EXPECT_FALSE(caught_up.got_output.load());
}

TEST(TrackTranscriber, ClockStampsKeepTheLowestDelayPerWindow) {
  ClockStampState state;
  const std::uint64_t wall0 = 1'700'000'000'000;
  // 100 ms blocks at 16 kHz, arriving on time.
  auto stamps = track_clock_stamps(state, 1600, 16000, 0, wall0 + 100);
  ASSERT_EQ(stamps.size(), 1u);  // the first block
  EXPECT_EQ(stamps[0].audio_ms, 100u);
  std::size_t later = 0;
  for (std::uint64_t i = 2; i <= 50; ++i)
    later += track_clock_stamps(state, 1600, 16000, 0, wall0 + i * 100).size();
  EXPECT_EQ(later, 0u);  // the first window's anchor is the recorded first point
  for (std::uint64_t i = 51; i <= 101; ++i) {
    const std::uint64_t early = i == 70 ? 20 : 0;  // one block arrives with less delay
    later += track_clock_stamps(state, 1600, 16000, 0, wall0 + i * 100 - early).size();
  }
  EXPECT_EQ(later, 1u);  // the second window gives its lowest-delay point

  // A 300 ms stall: the window's anchor if not yet recorded, and the new point.
  ClockStampState stalled;
  (void)track_clock_stamps(stalled, 1600, 16000, 0, wall0 + 100);
  (void)track_clock_stamps(stalled, 1600, 16000, 0, wall0 + 190);  // better, not recorded
  stamps = track_clock_stamps(stalled, 1600, 16000, 0, wall0 + 600);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].audio_ms, 200u);
  EXPECT_EQ(stamps[1].audio_ms, 300u);
}

}  // namespace
}  // namespace tamsu::live
