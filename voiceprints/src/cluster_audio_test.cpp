/*
 * Checks the speech gate, the voiced-audio cut, the grouping by label and the window picks against
 * hand-computed values. The fixture writes synthetic WAV files into a temporary directory, built
 * from 20 ms frames so that durations, levels and voiced fractions can be worked out exactly. The
 * pick tests need no files and use plain numbers.
 */
#include "tamsu/voiceprints/cluster_audio.hpp"

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;

// Equals the frame length the gate and the cut work in, so a run of n frames gives n equal levels
// when reading starts on a frame boundary.
constexpr std::size_t kFrame = 320;

// Audio built frame by frame: each 20 ms frame a square wave of the given
// amplitude, whose RMS level is amplitude / 32768 exactly.
std::vector<std::int16_t> frames_of(const std::vector<std::pair<std::size_t, std::int16_t>>& runs) {
  std::vector<std::int16_t> out;
  for (auto [frames, amplitude] : runs) {
    for (std::size_t i = 0; i < frames * kFrame; ++i) {
      out.push_back(static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude));
    }
  }
  return out;
}

class ClusterAudioTest : public ::testing::Test {
 protected:
  // Written at 16000 Hz, the one rate read_wav_range accepts. A repeated name replaces the earlier
  // file, as the gate cases do.
  fs::path write(const std::string& name, const std::vector<std::int16_t>& samples) {
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
    return path;
  }
  tamsu::testing::TempDir dir_{"tamsu-cluster-audio"};
};

TEST_F(ClusterAudioTest, TheSpeechGateFollowsTheFilesQuietFloor) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::int16_t>> runs;
    float gate;
  };
  // Each case has 100 frames, so the percentile is sorted index 10. Eleven quiet frames are just
  // enough to put it on the quiet level.
  const std::vector<Case> cases = {
      {"digital silence", {{100, 0}}, 0.005F},
      // 10th percentile 0.02 doubled is above the loudest frame, 0.03.
      {"no quiet floor", {{11, 655}, {89, 983}}, 0.005F},
      {"a floor of 0.01 under speech", {{20, 328}, {80, 8000}}, 2.0F * 328.0F / 32768.0F},
      {"a floor under the fallback", {{20, 30}, {80, 8000}}, 0.005F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(file_speech_gate(write("gate.wav", frames_of(c.runs))), c.gate);
  }
  EXPECT_FLOAT_EQ(file_speech_gate(dir_.path() / "missing.wav"), 0.005F);
}

TEST_F(ClusterAudioTest, VoicedAudioCutsLongSilencesAndRefusesSparseSpeech) {
  // Speech, 500 ms of silence, speech: the silence keeps its first 300 ms.
  const fs::path paused = write("paused.wav", frames_of({{50, 8000}, {25, 0}, {50, 8000}}));
  auto kept = extract_voiced_audio(paused, 0, 2500, 0.01F);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->samples.size(), (50 + 15 + 50) * kFrame);
  // The last sample of the kept pause: 50 voiced frames and 15 silent ones come before the speech
  // resumes.
  EXPECT_EQ(kept->samples[50 * kFrame + 15 * kFrame - 1], 0);

  // 1.2 s voiced of 6 s read: a fraction of 0.2.
  const fs::path sparse = write("sparse.wav", frames_of({{120, 0}, {60, 8000}, {120, 0}}));
  EXPECT_FALSE(extract_voiced_audio(sparse, 0, 6000, 0.01F));
  // Leading and trailing silence is trimmed, not kept.
  auto trimmed = extract_voiced_audio(sparse, 1600, 2000, 0.01F);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->samples.size(), 60 * kFrame);
  EXPECT_FLOAT_EQ(trimmed->level, 8000.0F / 32768.0F);

  // A 10 s span is read as its first 6 s.
  const fs::path long_speech = write("long.wav", frames_of({{500, 8000}}));
  auto first_six = extract_voiced_audio(long_speech, 0, 10000, 0.01F);
  ASSERT_TRUE(first_six);
  EXPECT_EQ(first_six->samples.size(), 96000U);

  // The frames have level 8000 / 32768, about 0.244, which is under 0.5.
  EXPECT_FALSE(extract_voiced_audio(long_speech, 0, 1000, 0.5F));  // nothing reaches the gate
  EXPECT_FALSE(extract_voiced_audio(dir_.path() / "missing.wav", 0, 1000, 0.01F));
}

TEST_F(ClusterAudioTest, ClusterWindowsNeedASpanAFileAndEnoughVoice) {
  // 400 ms of silence, then 9.6 s of speech.
  const fs::path speech = write("speech.wav", frames_of({{20, 0}, {480, 8000}}));
  TurnWindowSet set;
  set.files = {{speech, 0, 0}};
  auto window = [](std::uint64_t file, std::optional<SampleSpan> sample) {
    TurnWindow w;
    w.file_index = file;
    w.sample = sample;
    return w;
  };
  // The 200 ms span sits exactly on both lower limits, span length and voiced length, and is kept.
  // The last one covers 300 to 500 ms, of which speech fills only the part after 400 ms.
  set.windows = {
      window(0, SampleSpan{1000, 2000, true}),
      window(0, SampleSpan{1000, 199, true}),  // too short to read
      window(0, SampleSpan{1000, 200, false}),
      window(0, std::nullopt),
      window(3, SampleSpan{1000, 2000, true}),  // a file the set lacks
      window(0, SampleSpan{300, 200, true}),    // 100 ms of voice
  };
  const std::vector<std::optional<std::uint32_t>> labels = {4, 4, 4, 7, 4, 4};
  const auto clusters = collect_cluster_windows(set, labels);
  ASSERT_EQ(clusters.size(), 2U);
  // The only window of label 7 has no sample span, yet the label keeps its entry.
  EXPECT_TRUE(clusters.at(7).empty());
  const auto& four = clusters.at(4);
  ASSERT_EQ(four.size(), 2U);
  EXPECT_EQ(four[0].window, 0U);
  EXPECT_EQ(four[0].voiced_ms, 2000U);
  EXPECT_TRUE(four[0].isolated);
  EXPECT_EQ(four[1].window, 2U);
  EXPECT_EQ(four[1].voiced_ms, 200U);
  EXPECT_FALSE(four[1].isolated);
  // Only 20 of 500 frames are silent, so sorted index 50 is already speech. Its double exceeds the
  // loudest frame and the fallback applies.
  EXPECT_FLOAT_EQ(four[0].gate, 0.005F);
}

TEST(PickWindows, LoudestCleanWindowsAndBudgetPicks) {
  auto cluster_window = [](float level, std::uint32_t voiced, bool isolated) {
    ClusterWindow w;
    w.level = level;
    w.voiced_ms = voiced;
    w.isolated = isolated;
    return w;
  };
  const std::vector<ClusterWindow> windows = {
      cluster_window(0.1F, 2000, true), cluster_window(0.9F, 999, true),
      cluster_window(0.9F, 3000, false), cluster_window(0.15F, 1000, true),
      cluster_window(0.1F, 2000, true)};
  // The scores are 200, 150 and 200 for windows 0, 3 and 4, and the tie keeps 0 before 4. Window 1
  // misses the 1000 ms minimum by one, and window 2 is not isolated.
  EXPECT_EQ(pick_loudest_windows(windows, 8), (std::vector<std::size_t>{0, 4, 3}));
  EXPECT_EQ(pick_loudest_windows(windows, 1), (std::vector<std::size_t>{0}));

  // The ranking is by level × voiced; the picks come back in index order.
  const std::vector<BudgetCandidate> candidates = {{0.1F, 6000}, {0.2F, 4000}, {0.1F, 6000}};
  // Scores 600, 800 and 600: index 1 takes 4000 ms first, index 0 the remaining 6000, and nothing
  // is left for index 2.
  EXPECT_EQ(pick_budget_windows(candidates, 10000),
            (std::vector<BudgetPick>{{0, 6000}, {1, 4000}}));
  EXPECT_EQ(pick_budget_windows(candidates, 0), std::vector<BudgetPick>{});
  EXPECT_EQ(pick_budget_windows({{{0.5F, 300}}}, 200), (std::vector<BudgetPick>{{0, 200}}));
  EXPECT_EQ(pick_budget_windows({{{0.5F, 300}}}, 150), std::vector<BudgetPick>{});
  // The 9 s candidate is capped at 6 s. The 150 ms one is below the shortest take, although budget
  // remains.
  EXPECT_EQ(pick_budget_windows({{{0.5F, 150}, {0.1F, 9000}}}, 20000),
            (std::vector<BudgetPick>{{1, 6000}}));

  const std::vector<std::size_t> subset = {2, 0, 9};
  // Position 9 is dropped. Candidates 2 and 0 tie at 600, so the subset's order decides: 2 takes
  // 6000 ms and 0 gets the last 1000.
  EXPECT_EQ(pick_budget_windows_among(candidates, subset, 7000),
            (std::vector<BudgetPick>{{2, 6000}, {0, 1000}}));
}

}  // namespace
}  // namespace tamsu::voiceprints
