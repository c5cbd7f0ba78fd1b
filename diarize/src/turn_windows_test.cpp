#include "tamsu/diarize/turn_windows.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::spoken;
using voiceprints::SampleSpan;
using voiceprints::TurnSet;
using voiceprints::testing::tone_track;

TEST(RecordTurnWindows, WindowsInMillisecondsWithTrimmedSampleSpans) {
  struct Case {
    const char* name;
    TurnSet turns;
    std::uint32_t start, end;
    std::optional<SampleSpan> sample;
  };
  const std::vector<Case> cases = {
      {"too short to trim", {{{1.0, 1.7}}, {}}, 1000, 1700, SampleSpan{1000, 700, true}},
      {"trimmed 0.2 s at each end", {{{2.0, 3.0}}, {}}, 2000, 3000, SampleSpan{2200, 600, true}},
      {"too short for a sample", {{{5.0, 5.3}}, {}}, 5000, 5300, std::nullopt},
      {"one overlap of 0.15 s",
       {{{2.0, 4.0}}, {{2.5, 2.65}}},
       2000,
       4000,
       SampleSpan{2200, 1600, true}},
      {"two overlaps of 0.1 s",
       {{{2.0, 4.0}}, {{2.5, 2.6}, {3.0, 3.1}}},
       2000,
       4000,
       SampleSpan{2200, 1600, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voiceprints::TurnWindowSet set;
    record_turn_windows(set, {"chunk.wav", 3, 7, 300000}, c.turns);
    ASSERT_EQ(set.windows.size(), 1U);
    EXPECT_EQ(set.windows[0].start_ms, c.start);
    EXPECT_EQ(set.windows[0].end_ms, c.end);
    EXPECT_EQ(set.windows[0].sample, c.sample);
    EXPECT_EQ(set.windows[0].chunk_offset_ms, 300000U);
    EXPECT_EQ(set.files.back().chunk_position, 3U);
    EXPECT_EQ(set.files.back().chunk_index, 7U);
  }
  voiceprints::TurnWindowSet set;
  record_turn_windows(set, {"chunk.wav", 0, 1, 0}, {{{2.0001, 2.0004}, {3.0, 2.0}}, {}});
  EXPECT_TRUE(set.windows.empty());  // ends that round to their start, or before it
  EXPECT_EQ(set.files.size(), 1U);
}

// Two chunks; the system side speaks in both, the microphone in the first.
class TurnWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new tamsu::testing::TempDir("tamsu-turn-window-models");
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        models_->path(),
        {{"pitch", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    session_.add_chunk(1, tone_track(10000, {{1000, 5000}}), tone_track(10000, {{2000, 6000}}));
    session_.add_chunk(2, tone_track(10000, {}), tone_track(10000, {{1000, 4000}}));
    session_.mic_segments(0) = {spoken(1000, 5000)};
    session_.system_segments(0) = {spoken(2000, 6000)};
    session_.system_segments(1) = {spoken(1000, 4000)};
    session_.write();
  }

  tamsu::testing::ScopedEnv models_env_{"TAMSU_VOICEPRINT_DIR", models_->path().c_str()};
  tamsu::testing::TempDir dir_{"tamsu-turn-windows"};
  SessionFixture session_{dir_.path() / "s1"};
  static tamsu::testing::TempDir* models_;
};
tamsu::testing::TempDir* TurnWindowsTest::models_ = nullptr;

TEST_F(TurnWindowsTest, SegmentationGivesTurnsAndAChunkOfAnotherRateIsSkipped) {
  // The second chunk's system file at 44.1 kHz.
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {session_.folder / "chunks/0002/system.wav", tone_track(10000, {{1000, 4000}}), 44100}));
  log::Capture capture;
  SegmentationSlot model;
  auto system = build_turn_windows(session_.transcript, session_.manifest, session_.folder, model,
                                   nullptr, voiceprints::TrackSide::System);
  ASSERT_TRUE(system) << system.error().display();
  EXPECT_TRUE(model.has_value());
  ASSERT_EQ(system->files.size(), 1U);
  ASSERT_EQ(system->windows.size(), 1U);
  // The smoothed energy reaches a little past the tone at both ends.
  EXPECT_NEAR(system->windows[0].start_ms, 2000, 400);
  EXPECT_NEAR(system->windows[0].end_ms, 6000, 400);
  EXPECT_EQ(capture.count_containing("system.wav unreadable ("), 1);
  EXPECT_EQ(capture.count_containing("is 44100 Hz); its turns are skipped"), 1);
}

TEST_F(TurnWindowsTest, TheLiveRouteReadsNoAudioUnlessItsMicrophoneTurnsAreUnusable) {
  // Files that are no WAV at all: only a route that reads no audio makes
  // windows of them.
  for (const char* name :
       {"chunks/0001/system.wav", "chunks/0002/system.wav", "chunks/0001/mic.wav"}) {
    std::ofstream(session_.folder / name, std::ios::trunc) << "not audio";
  }
  voiceprints::LiveDiarization live;
  live.system.turns = {{1, {{2.0, 3.0}, {3.5, 6.0}}}, {2, {{1.0, 4.0}}}};
  live.system.overlaps = {{2, {{1.5, 2.5}}}};
  live.mic.turns = {{1, {{1.0, 5.0}}}};
  SegmentationSlot model;
  auto system = build_turn_windows(session_.transcript, session_.manifest, session_.folder, model,
                                   &live, voiceprints::TrackSide::System);
  ASSERT_TRUE(system) << system.error().display();
  EXPECT_FALSE(model.has_value());
  ASSERT_EQ(system->windows.size(), 3U);
  EXPECT_EQ(system->windows[2].file_index, 1U);
  EXPECT_EQ(system->windows[2].chunk_offset_ms, 10000U);
  EXPECT_FALSE(system->windows[2].sample->isolated);
  auto mic = build_turn_windows(session_.transcript, session_.manifest, session_.folder, model,
                                &live, voiceprints::TrackSide::Mic);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->windows.size(), 1U);

  live.mic_turns_unusable = true;
  log::Capture capture;
  auto segmented = build_turn_windows(session_.transcript, session_.manifest, session_.folder,
                                      model, &live, voiceprints::TrackSide::Mic);
  ASSERT_TRUE(segmented);
  EXPECT_TRUE(model.has_value());
  EXPECT_TRUE(segmented->windows.empty());
  EXPECT_EQ(capture.count_containing("mic.wav unreadable ("), 1);

  tamsu::testing::TempDir empty("tamsu-no-models");
  tamsu::testing::ScopedEnv no_models("TAMSU_VOICEPRINT_DIR", empty.path().c_str());
  SegmentationSlot none;
  auto refused = build_turn_windows(session_.transcript, session_.manifest, session_.folder, none,
                                    &live, voiceprints::TrackSide::Mic);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DiarizeError::Kind::Config);
  EXPECT_TRUE(refused.error().text.starts_with("voiceprint model: voiceprint model missing: "))
      << refused.error().text;
}

TEST_F(TurnWindowsTest, TheLocalVoiceComesFromLongLoudMicrophoneSegments) {
  auto encoder = voiceprints::load_voice_encoder(false);
  ASSERT_TRUE(encoder) << encoder.error().display();
  session_.manifest.chunks[0].mic_aec_wav_relative = "chunks/0001/mic_aec.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {session_.folder / "chunks/0001/mic_aec.wav", tone_track(10000, {{1000, 3000}}), 16000}));
  struct Case {
    const char* name;
    records::Segment segment;
    std::size_t vectors;
  };
  const std::vector<Case> cases = {
      {"1199 ms of speech", spoken(1000, 2199), 0},
      {"1200 ms of speech", spoken(1000, 2200), 1},
      {"1200 ms of silence", spoken(5000, 6200), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.mic_segments(0) = {c.segment};
    EXPECT_EQ(local_speaker_embeddings(session_.transcript.chunks, session_.manifest,
                                       session_.folder, *encoder)
                  .size(),
              c.vectors);
  }
  EXPECT_EQ(mean_unit_vector({}), std::nullopt);
  EXPECT_EQ(mean_unit_vector(std::vector<VoiceVector>{{3.0F, 4.0F}, {0.0F}}),
            (VoiceVector{0.6F, 0.8F}));
  EXPECT_EQ(mean_unit_vector(std::vector<VoiceVector>{{1.0F, 0.0F}, {-1.0F, 0.0F}}), std::nullopt);
}

}  // namespace
}  // namespace tamsu::diarize
